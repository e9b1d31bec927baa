/*
 * Hands the command line to service_main and returns its result as the exit status.
 */
#include "service/src/daemon/service_main.hpp"

int main(int argc, char** argv) {
    return corvale::service::service_main(argc, argv);
}
