#include "control/settings.h"

settings_record settings;
option_values options;
process_state process;
