# Layout shared by the build tree and an installed prefix, so that both run the same way:
#   <prefix>/bin/orvelle
#   <prefix>/libexec/orvelle/backend/kit-backend        (the resource directory)
#   <prefix>/libexec/orvelle/service-guard              (starts the service, tied to the app)
#   <prefix>/<libdir>/orvelle/web-extensions/           (the web process extension)
set(ORVELLE_RESOURCE_RELDIR "${CMAKE_INSTALL_LIBEXECDIR}/orvelle")
set(ORVELLE_SERVICE_GUARD "service-guard")
set(ORVELLE_EXTENSION_RELDIR "${CMAKE_INSTALL_LIBDIR}/orvelle/web-extensions")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_BINDIR}")

# Warnings as errors for the project's own targets. With ORVELLE_SANITIZE they are built with
# AddressSanitizer and UndefinedBehaviorSanitizer, except those marked UNINSTRUMENTED: code that
# runs inside a process whose program is not instrumented (the web process extension, loaded
# into WebKit's web process) cannot carry the ASan runtime.
#
# The vptr check is left out: JavaScriptCore is built without RTTI, and its objects reach the
# executable's instrumented std::shared_ptr code (its _Sp_counted_base symbols bind to the
# executable's), where the check then reports a false type mismatch (in JSC::VM::~VM).
function(orvelle_target target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "UNINSTRUMENTED" "" "")
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ORVELLE_SANITIZE AND NOT arg_UNINSTRUMENTED)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize=vptr
                                             -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize=vptr)
  endif()
endfunction()
