// kyv-miner: prepares the process, parses the command line, answers --probe, plans and starts
// the mining threads, then runs the pool connection in a reconnect loop for the rest of the
// process's life. No thread is ever joined and main never returns: the process ends through
// platform::exit_process, so no static destructor runs under a live thread. The steps are in
// main/startup.hpp.
#include <exception>
#include <memory>
#include <utility>

#include "main/args.hpp"
#include "main/startup.hpp"
#include "platform/process.hpp"
#include "shared/output.hpp"

namespace {

[[noreturn]] void run(int argc, char** argv) {
  miner::prepare_process();
  // Help, version and usage errors end the process in the parser.
  const miner::Args args = miner::Args::parse(argc, argv);
  const std::shared_ptr<shared::Output> out = shared::process_output(args.json);
  const std::size_t cores = platform::usable_processors();
  if (args.probe) {
    miner::answer_probe(out, cores);
  }

  const miner::Account account = miner::resolve_account(args, *out);
  miner::Cards cards = miner::find_cards(args, out);
  const miner::ThreadPlan plan =
      miner::plan_threads(cores, cards.devices.size(), args.backend, args.threads);
  miner::announce_startup(*out, plan, cards.names);

  miner::start_table_init(out, plan);
  miner::MiningState state = miner::build_shared_state(args, plan, out);
  miner::start_cpu_workers(state.shared, plan);
  miner::start_gpu_workers(state.shared, plan, std::move(cards.devices));
  miner::start_monitors(state.shared, plan, args, cards);

  miner::mine_forever(state, miner::session_config(args, account, cards), *out);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(argc, argv);
  } catch (const std::exception& error) {
    miner::fatal(error.what());
  } catch (...) {
    miner::fatal("unknown error");
  }
}
