// The program's main: the start-up hands over to the runner's entry.
#include "host/startup.h"
#include "runner/entry.h"

int main(int argc, char** argv) {
    return quibor::host::start_up(argc, argv, quibor::runner::entry);
}
