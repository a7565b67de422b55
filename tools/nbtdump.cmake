# nbtdump: prints the tree of NBT files, plain or gzip-framed.
add_executable(nbtdump tools/nbtdump.cpp)
target_link_libraries(nbtdump PRIVATE nbt)

if(REGION2PAK_TESTS)
    # The write-side tests run the tool on files the library has written.
    target_compile_definitions(nbt_write_tests PRIVATE NBTDUMP_PATH="$<TARGET_FILE:nbtdump>")
    add_dependencies(nbt_write_tests nbtdump)
endif()
install(TARGETS nbtdump RUNTIME DESTINATION bin)
