# The nesting-limited reading of JSON texts from outside.
tovi_add_unit_test(framework_outside_json_test SOURCES config/outside_json_test.cpp LIBS tovi_framework)
