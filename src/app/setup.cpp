#include "app/setup.hpp"

namespace quilm::app {

shell::Status setup_app(shell::Shell& app) {
    (void)app;
    return {};
}

} // namespace quilm::app
