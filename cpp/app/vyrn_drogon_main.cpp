#include "app/vyrn_drogon_main.h"

#include <cstdio>

int vyrnDrogonMain(int, char**)
{
    std::fputs("zulvas-drogon: start-up not built yet\n", stderr);
    return 1;
}
