# Libraries the engine itself needs beyond FerroxCore: ICU for Unicode text forms, zlib for the
# compression ratio. The default hub endpoint is a build setting shared with the hub client.
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(ZLIB REQUIRED)
target_link_libraries(sonara PRIVATE ICU::uc ICU::i18n ZLIB::ZLIB)
target_compile_definitions(sonara PRIVATE PARLO_DEFAULT_HUB_ENDPOINT="${PARLO_DEFAULT_HUB_ENDPOINT}")
