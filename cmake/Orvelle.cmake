# Layout shared by the build tree and an installed prefix, so that both run the same way:
#   <prefix>/bin/orvelle
#   <prefix>/libexec/orvelle/backend/kit-backend        (the resource directory)
#   <prefix>/libexec/orvelle/service-guard              (starts the service, tied to the app)
#   <prefix>/<libdir>/orvelle/web-extensions/           (the web process extension)
set(ORVELLE_RESOURCE_RELDIR "${CMAKE_INSTALL_LIBEXECDIR}/orvelle")
set(ORVELLE_SERVICE_GUARD "service-guard")
set(ORVELLE_EXTENSION_RELDIR "${CMAKE_INSTALL_LIBDIR}/orvelle/web-extensions")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_BINDIR}")

# Warnings as errors for the project's own targets.
function(orvelle_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ORVELLE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()
