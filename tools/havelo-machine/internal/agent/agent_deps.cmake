# The agent proper, and its tests against the service double.
hv_library(machine_agent SOURCES ${agent_sources}
  DEPS machine_agent_journal machine_localctl machine_transport machine_state machine_policy
       machine_audit machine_sysinfo machine_desktop machine_uitree machine_protocol
       base_error base_fmt base_text base_json base_fs base_log base_rt base_crypto)
if(agent_tests AND TARGET testing_fake_service)
  hv_test(machine_agent_test SOURCES ${agent_tests}
    DEPS machine_agent testing_fake_service machine_desktop_fake machine_uitree_fake PkgConfig::HTTPLIB)
endif()
