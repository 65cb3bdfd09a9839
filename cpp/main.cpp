#include "app/vyrn_drogon_main.h"

int main(int argc, char** argv)
{
    return vyrnDrogonMain(argc, argv);
}
