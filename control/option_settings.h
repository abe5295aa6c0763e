// The options that the settings record carries while the program runs:
// copied in at start-up and again when the configuration is read anew.
#pragma once

// The code pages, translation flags, search order, cut and lacking modes
// of the options into settings.
void fill_settings_from_options();
// Values beyond the label tables would index them; an unknown cut mode acts
// as "pass", an unknown search order uses no declaration.
void limit_mode_settings();
