/*
 * Hands the command line to ParloApp::run, whose result becomes the exit status.
 */
#include "app/ParloApp.h"

int main(int argc, char** argv) { return parlo::ParloApp::run(argc, argv); }
