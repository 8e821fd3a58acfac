// The driver's control panel, shown modally by controlPanel on the host's
// thread with the driver object as its parameter: the latency choice, which
// stops streaming, sends the new latency code and asks the host to rebuild.
#pragma once

namespace velmoasio {

class AsioDrv;

// Returns when the dialog has closed, whatever the user chose.
void ShowControlPanel(AsioDrv& driver);

}  // namespace velmoasio
