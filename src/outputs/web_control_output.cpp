/*
 * Forwards the name of each song it receives to the board, which it references without owning.
 */
#include "outputs/web_control_output.hpp"

namespace gigrail::outputs {

WebControlOutput::WebControlOutput(ActiveMarkerBoard& server)
    : OutputTarget(std::string(WEB_CONTROL_OUTPUT_NAME)), _server(server) {}

void WebControlOutput::send_marker(const show::Marker& marker) { _server.set_active_marker(marker.name); }

}  // namespace gigrail::outputs
