#pragma once

// The part of WHATWG URL parsing the service client needs.
namespace tarnvik::url {}
