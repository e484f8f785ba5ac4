# The ACL, the URL patterns and the configuration readers, on data of their own and the
# framework tests' context; the program's own configuration is tested with the shell.
tovi_add_unit_test(framework_acl_test SOURCES config/acl_test.cpp config/url_pattern_test.cpp LIBS tovi_test_context)
tovi_add_unit_test(framework_context_test SOURCES config/context_test.cpp LIBS tovi_test_context)
