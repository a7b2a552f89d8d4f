/*
 * Holds the single definition of the TCG service's shared state.
 */
#include "firmware/tcg_service_state.h"

#include "firmware/module_state.h"

MODULE_STATE TCG_SERVICE_STATE TcgServiceState;
