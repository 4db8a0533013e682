# Layout shared by the build tree and an installed prefix, so that both run the same way:
#   <prefix>/bin/orvelle
#   <prefix>/libexec/orvelle/backend/kit-backend        (the resource directory)
#   <prefix>/libexec/orvelle/service-guard              (starts the service, tied to the app)
#   <prefix>/<libdir>/orvelle/web-extensions/           (the web process extension)
set(ORVELLE_RESOURCE_RELDIR "${CMAKE_INSTALL_LIBEXECDIR}/orvelle")
set(ORVELLE_SERVICE_GUARD "service-guard")
set(ORVELLE_EXTENSION_RELDIR "${CMAKE_INSTALL_LIBDIR}/orvelle/web-extensions")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_BINDIR}")

# Headers are included by their folder ("web/Address.h"), and a target sees only the folders of
# what it links and its own, so the build's dependency graph is the real one: each folder has an
# include root of its own in the build tree that holds one link, to that folder.
function(orvelle_folder_root folder out)
  set(${out} ${CMAKE_BINARY_DIR}/include-roots/${folder} PARENT_SCOPE)
endfunction()

function(orvelle_current_root out)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  orvelle_folder_root(${folder} root)
  set(link ${root}/${folder})
  set(linked "")
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} linked)
  endif()
  if(NOT linked STREQUAL CMAKE_CURRENT_SOURCE_DIR)  # new, or the source tree has moved
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(REMOVE ${link})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${link} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# A library of headers only: those who link it see its folder.
function(orvelle_headers target)
  orvelle_current_root(root)
  target_include_directories(${target} INTERFACE ${root})
endfunction()

# Warnings as errors for the project's own targets; a library's folder is seen by those who link
# it, an executable's or module's by itself only. Their GLib messages carry the log domain
# "Orvelle" (G_MESSAGES_DEBUG=Orvelle shows their debug lines and none of GTK's or WebKit's), or
# the one given as LOG_DOMAIN. With ORVELLE_SANITIZE they are built with AddressSanitizer and
# UndefinedBehaviorSanitizer, except those marked UNINSTRUMENTED: code that runs inside a process
# whose program is not instrumented (the web process extension, loaded into WebKit's web process)
# cannot carry the ASan runtime.
#
# The vptr check is left out: JavaScriptCore is built without RTTI, and its objects reach the
# executable's instrumented std::shared_ptr code (its _Sp_counted_base symbols bind to the
# executable's), where the check then reports a false type mismatch (in JSC::VM::~VM).
function(orvelle_target target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "UNINSTRUMENTED" "LOG_DOMAIN" "")
  if(NOT arg_LOG_DOMAIN)
    set(arg_LOG_DOMAIN Orvelle)
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  target_compile_definitions(${target} PRIVATE G_LOG_DOMAIN="${arg_LOG_DOMAIN}")
  orvelle_current_root(root)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    target_include_directories(${target} PUBLIC ${root})
  else()
    target_include_directories(${target} PRIVATE ${root})
  endif()
  if(ORVELLE_SANITIZE AND NOT arg_UNINSTRUMENTED)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize=vptr
                                             -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize=vptr)
  endif()
endfunction()
