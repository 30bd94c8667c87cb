// Pages whose content comes with the second part of the front end; each route exists already.

function Placeholder({ title }: { title: string }) {
  return <h1 className="p-6 text-2xl font-semibold text-foreground">{title}</h1>;
}

export const ApplicationPage = () => <Placeholder title="Application" />;
export const KeyboardPage = () => <Placeholder title="Keyboard" />;
export const PermissionsPage = () => <Placeholder title="Permissions" />;
