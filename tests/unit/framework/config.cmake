# The ACL, the URL patterns and the configuration readers against the program's real
# built-in data: build_app_context is compiled in directly so these tests need nothing else
# of the shell.
tovi_add_unit_test(framework_acl_test
  SOURCES acl_test.cpp url_pattern_test.cpp ${CMAKE_SOURCE_DIR}/src/cloud_client/app_context.cpp
  LIBS tovi_framework tovi_embedded_context tovi_build_config)
tovi_add_unit_test(framework_context_test
  SOURCES context_test.cpp ${CMAKE_SOURCE_DIR}/src/cloud_client/app_context.cpp
  LIBS tovi_framework tovi_embedded_context tovi_build_config tovi_crypto)
