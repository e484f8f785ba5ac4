// tovi-bot: the Tovi Bot desktop client.
#include "cloud_client/run.h"
#include "framework/gtk/make_backend.h"
#include "main/program.h"

int main() { tovi::cloud_client::run(tovi::framework::gtk::make_backend(), tovi::main::shell_parts()); }
