// Every module-wide variable of the driver is defined with MODULE_STATE. On the
// host all of them share one linker section, so the platform can return the
// whole driver to its load-time state in one step between runs; in a firmware
// image the attribute is empty and the loader gives each image fresh data.
#pragma once

#if defined(DRIVER_HOST_BUILD)
#define MODULE_STATE __attribute__((section("driver_module_state")))
#else
#define MODULE_STATE
#endif
