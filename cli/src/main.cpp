/*
 * Hands the command line to run and returns its exit status.
 */
#include "cli/src/commands.hpp"

int main(int argc, char** argv) {
    return corvale::cli::run(argc, argv);
}
