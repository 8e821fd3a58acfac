// The machine's ASIO driver list as hosts read it: one key per driver under
// HKEY_LOCAL_MACHINE\SOFTWARE\ASIO, named as the user sees the driver, with
// its class id ("CLSID") and a description ("Description"); and the choice
// of one of them by name.
//
// The caller's thread; reads the registry only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/com/guid.h"

namespace velmo::asiohost {

struct DriverEntry {
    std::string name;              // the key's name
    std::string classIdText;       // as registered, "" when absent
    std::string description;       // "" when absent
    std::optional<CLSID> classId;  // nothing when the text is not a class id
};

// In the registry's order (by name); empty when the list's key is absent.
std::vector<DriverEntry> readDriverList();

// The entry named `name` (letter case ignored); without a name the one whose
// class id is velmoasio's, else the first with a class id. Null with `error`
// set when there is none.
const DriverEntry* chooseDriver(const std::vector<DriverEntry>& list, const std::string& name, std::string& error);

}  // namespace velmo::asiohost
