#include "sentry.hpp"
