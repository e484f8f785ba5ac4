// tovi-bot: the Tovi Bot desktop client.
#include "cloud_client/run.h"

int main() { tovi::cloud_client::run(); }
