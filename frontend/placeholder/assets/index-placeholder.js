// Stands in for the front end's script module until the front end is built.
document.documentElement.dataset.quilm = "placeholder";
