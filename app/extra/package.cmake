# make-elf-directory: writes a directory of per-tile ELF executables, the
# input of package-elf-directory, for the demo and the package benchmarks.
# Built with the program so that the demo has it without the test build.
add_executable(make-elf-directory
  ${PROJECT_SOURCE_DIR}/tests/package/tools/make_elf_directory.cpp
  ${PROJECT_SOURCE_DIR}/tests/package/fixtures/elf_writer.cpp)
target_include_directories(make-elf-directory PRIVATE ${PROJECT_SOURCE_DIR}/tests/package/fixtures)
