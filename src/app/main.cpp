/*
 * Entry point: hands control to run() and returns its exit code.
 */
#include "app/run.hpp"

int main() {
    return quilm::app::run();
}
