// The quillbank executable. The application's entry point takes over here;
// a refused start (another live instance) also ends with status 0.
#include "Quillbank/OrvelAppMain.hpp"

int main() {
    orvel::quillbank::OrvelAppMain::main();
    return 0;
}
