// The listeners of Listen lines beside the one of Port, and the ClientPage
// rules: read from the options at start-up, opened, served and closed.
#pragma once

// Reads the Listen and ClientPage options into the process state; false
// (the reason on standard error) when a line cannot be used.
bool read_client_page_options();
// Opens every Listen line's listener and adds it to more_listen_text; a
// listener that cannot be opened ends start-up.
void open_extra_listeners();
// Starts a server thread for each; with Workers none, as the event
// workers serve them.
void start_extra_listener_threads();
// Shuts each down, which wakes its server thread; with close, also takes
// it away and closes it.
void shut_extra_listeners(bool close);
