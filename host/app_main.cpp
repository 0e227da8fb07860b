/*
 * Starts the hub through runApp and returns its exit code.
 */
#include "host/app.h"

int main(int argc, char** argv) {
    return kl::host::runApp(argc, argv);
}
