// The units' Wi-Fi modules: the client of a module's web interface, its login, reads, records
// and operations, and the Wi-Fi procedures built on them.
#pragma once

#include "client/xpico/client.hpp"
#include "client/xpico/digest.hpp"
#include "client/xpico/reads.hpp"
#include "client/xpico/records.hpp"
#include "client/xpico/wifi.hpp"
