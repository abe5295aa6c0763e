// Two threads per client connection: new_request carries the responses to
// the client, to_proxy_thread the requests to the upstream host.
#pragma once

// Thread body of the response side; its argument is the accepted client
// socket, which it owns.
void new_request(void* client_socket);
// Thread body of the request side; its argument is the connection record
// of its new_request partner.
void to_proxy_thread(void* connection_record);
