// One API call through the API client, for the end-to-end tests:
//   ox_invoke_tool HOST PORT TRANSPORT USER PASSWORD API
// TRANSPORT is 0 (HTTP) or 1 (HTTPS).  Prints the results in compact form
// and exits 0 when a results element came back.
#include <cstdio>
#include <cstdlib>

#include "api/ox_client.h"
#include "xml/ox.h"

int main(int argc, char** argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s host port transport user password api\n", argv[0]);
        return 2;
    }
    char error[256];
    if (!ox_startup_without_tvxadmin(error, sizeof error)) {
        std::fprintf(stderr, "%s\n", error);
        return 1;
    }
    ox_server_t* server = ox_server_open(argv[1], 1, 0);
    ox_server_set_server_type(server, OX_SERVER_AGENT);
    ox_server_set_transport(server, std::atoi(argv[3]), nullptr, std::atoi(argv[2]));
    ox_server_set_admin_user(server, argv[4], argv[5]);
    ox_elem* results = ox_server_invoke(server, argv[6], nullptr);
    char* text = ox_elem_encode(results, -1, nullptr);
    std::printf("%s\n", text ? text : "");
    ox_free(text);
    ox_elem_free(results);
    ox_server_close(server);
    ox_shutdown();
    return results ? 0 : 1;
}
