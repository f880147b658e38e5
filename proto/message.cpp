#include "proto/message.hpp"
