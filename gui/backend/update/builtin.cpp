/*
 * Defines the build's constants from the version header and two macros that the build must supply.
 */
#include "gui/backend/update/builtin.hpp"

#include "kavrel/version.hpp"

namespace kavrel::gui::update {

const std::string_view APP_VERSION = kavrel::VERSION;
const std::string_view BUILTIN_FEED = KAVREL_UPDATE_FEED;
const std::string_view BUILTIN_UPDATE_KEY = KAVREL_UPDATE_PUBLIC_KEY;

}  // namespace kavrel::gui::update
