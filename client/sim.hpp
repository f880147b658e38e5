// The simulator: simulated units that answer the control protocol, their simulated Wi-Fi
// modules and discovery responders. A library of its own (kavrel_sim), so that the client core
// cannot come to depend on it.
#pragma once

#include "client/sim/simulator.hpp"
