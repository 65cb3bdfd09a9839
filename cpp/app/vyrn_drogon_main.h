#pragma once
// Start-up of the zulvas-drogon program: command line, logger, configuration and the one mode it runs.

int vyrnDrogonMain(int argc, char** argv);
