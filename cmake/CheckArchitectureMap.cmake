# Fails when MAP (ARCHITECTURE.md) leaves out a layer of LAYERS (each must appear as
# `native/<layer>/`), names in backquotes a repository path under SOURCE_DIR that does not
# exist, or names a `path:name` pair whose file does not define `name`. Paths are the backquoted words that
# start with a top-level folder of the repository; words holding a placeholder (<...>) or a
# wildcard are skipped. A pair's name counts as defined when the file holds a function or
# member with a body, a struct, class, union or enum with a body, a type alias, or a variable
# with an initializer of that name; a declaration that ends in ";" does not count. Run with
# cmake -P.

# quorvel_defines(<code> <name> <out>): whether <code>, comments and brace default arguments
# removed, defines <name> (a plain or Type::-qualified identifier).
function(quorvel_defines code name out)
  set(${out} TRUE PARENT_SCOPE)
  set(space "[ \t\r\n]*")
  if(code MATCHES "(^|\n)[ \t]*(template[ \t]*<[^;{}]*>${space})?(struct|class|union|enum)([ \t]+(class|struct))?[ \t]+(\\[\\[[A-Za-z_]+\\]\\][ \t]+)?${name}${space}(<[^;{}]*>${space})?(final${space})?(:[^;{}]*)?{")
    return()
  endif()
  if(code MATCHES "(^|\n)[ \t]*using[ \t]+${name}[ \t]*=")
    return()
  endif()
  if(code MATCHES "(^|\n)[ \t]*[A-Za-z_][A-Za-z0-9_:<>, *&]*[ \t*&]${name}[ \t]*(\\[[^]\n]*\\])?[ \t]*(=[^=]|{)")
    return()
  endif()
  # A function or member: Name, optional template arguments, "(" and then "{" before any
  # ";". The text before Name on its line must be a return type and specifiers only.
  set(call "${name}${space}(<[^;{}()]*>${space})?\\(")
  string(REGEX MATCHALL "(^|\n)[^\n;{}]*${call}[^;{}]*{" candidates "${code}")
  foreach(candidate IN LISTS candidates)
    string(REGEX REPLACE "^\n" "" candidate "${candidate}")
    string(REGEX MATCH "^[^\n]*${call}" head "${candidate}")
    string(REGEX REPLACE "${call}$" "" prefix "${head}")
    if(prefix STREQUAL "")
      return()  # at column 0, its return type on the line before
    endif()
    if(prefix MATCHES "^[ \t]+$" OR prefix MATCHES "[()=!.?]|->|[A-Za-z0-9_]$" OR
       prefix MATCHES "^[ \t]*(return|else|case|throw|co_return|new|delete|goto|if|while|for|switch|do)([^A-Za-z0-9_]|$)")
      continue()  # a statement, a call or a longer name
    endif()
    return()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

file(READ ${MAP} text)
set(failures "")
foreach(layer IN LISTS LAYERS)
  string(FIND "${text}" "`native/${layer}/`" at)
  if(at EQUAL -1)
    string(APPEND failures "  the layer ${layer} is missing (no `native/${layer}/`)\n")
  endif()
endforeach()
string(REGEX MATCHALL "`[^`\n]+`" quoted "${text}")
set(checked 0)
set(pairs 0)
foreach(word IN LISTS quoted)
  string(REGEX REPLACE "^`(.*)`$" "\\1" path "${word}")
  if(NOT path MATCHES "^(native|tests|python|bench|scripts|cmake|examples)/" OR path MATCHES "[<>*]")
    continue()
  endif()
  set(name "")
  if(path MATCHES "^([^:]+):([A-Za-z_~][A-Za-z0-9_:~]*)$")
    set(path "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
  endif()
  # `native/engine/session.*` and `x.{h,cpp}` name a unit by its stem.
  string(REGEX REPLACE "\\.(\\*|\\{h,cpp\\})$" ".h" path "${path}")
  math(EXPR checked "${checked} + 1")
  if(NOT EXISTS ${SOURCE_DIR}/${path})
    string(APPEND failures "  ${path} does not exist\n")
  elseif(name)
    math(EXPR pairs "${pairs} + 1")
    file(READ ${SOURCE_DIR}/${path} code)
    string(REGEX REPLACE "//[^\n]*" "" code "${code}")
    string(REGEX REPLACE "=[ \t]*{[^;{}]*}" "= 0" code "${code}")
    quorvel_defines("${code}" "${name}" defined)
    if(NOT defined)
      string(APPEND failures "  ${path}:${name}: ${name} is not defined in ${path}\n")
    endif()
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${MAP} is out of date:\n${failures}")
endif()
message(STATUS "${MAP} names every layer; its ${checked} paths exist and its ${pairs} names are defined there")
