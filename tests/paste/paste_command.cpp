// Runs the "simulate_paste" command once, as the program's command table runs it, and
// prints its answer ("null" or the error text): the desktop tests start it as another
// user than the test's own.
#include <iostream>

#include "paste/commands.hpp"

int main() {
    quilm::core::CommandTable table;
    quilm::paste::register_commands(table);
    const quilm::core::CommandBody* body = table.find("simulate_paste");
    quilm::core::CommandCall call{"simulate_paste", quilm::core::Json::object(),
                                  quilm::core::Responder([](quilm::core::CommandResult) {})};
    auto result = (*body)(quilm::core::Invocation(call));
    std::cout << (result ? result->dump() : result.error()) << std::endl;
    return 0;
}
