#include "proto/channels.hpp"
