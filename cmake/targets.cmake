# quilm_targets_below(DIR OUT): every target defined in DIR and the folders below it, in
# the order the folders were added; for settings that go on many targets at once, once
# every target exists.
function(quilm_targets_below dir out)
  set(found "")
  set(dirs ${dir})
  while(dirs)
    list(POP_FRONT dirs current)
    get_property(subdirs DIRECTORY ${current} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${current} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND found ${targets})
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
