// The control panel's place in the driver. The dialog itself comes with the
// control panel; until then it closes at once, as if cancelled: nothing is
// sent and no reset is asked for.
#include "asio/control_panel.h"

namespace velmoasio {

void ShowControlPanel(AsioDrv&) {}

}  // namespace velmoasio
