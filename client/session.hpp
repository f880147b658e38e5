// Sessions: the system's handles on the control connections to units, what they know of each
// unit, and linking units over them.
#pragma once

#include "client/session/handle.hpp"
#include "client/session/link.hpp"
#include "client/session/state.hpp"
