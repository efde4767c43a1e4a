#pragma once

// A small Sentry client: DSN parsing and event envelopes over libcurl.
namespace tarnvik::sentry {}
