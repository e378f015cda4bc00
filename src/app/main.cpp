// main.cpp — the entry of tolvo-desktop. The program has no command line: configuration comes from environment
// variables and from files in the application data folder.
#include "app/run.h"

int main() {
    app::run();
    return 0;
}
