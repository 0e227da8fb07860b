#pragma once

// `kitelane-devserver admin …`: staff actions on the demo account service's database, so that
// a demo can show the whole conversation of a feedback ticket:
//
//   admin list   --db FILE                                  every ticket, newest change first
//   admin reply  --db FILE --ticket ID --content TEXT       a staff ("site_owner") reply;
//                [--status STATUS]                          the ticket becomes "answered"
//                                                           (or STATUS)
//   admin close  --db FILE --ticket ID [--reason TEXT]      closes the ticket with a reason
//   admin status --db FILE --ticket ID --status STATUS      sets another status (in_review,
//                                                           accepted, declined, …)
//
// The server may be running on the same database meanwhile.

namespace kl::devserver {

// argv[0] is "admin". Answers the process's exit status: 0 done, 1 failed, 2 usage error.
int runAccountAdmin(int argc, char** argv);

}  // namespace kl::devserver
