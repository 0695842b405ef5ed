/*
 * Starts the program by handing argc and argv to ipu::app::run and returning its status.
 */
#include "frame.hpp"

int main(int argc, char** argv) { return ipu::app::run(argc, argv); }
