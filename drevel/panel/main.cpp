#include "panel/start.hpp"

int main(int argc, char** argv) { return drevel::drevelMain(argc, argv); }
