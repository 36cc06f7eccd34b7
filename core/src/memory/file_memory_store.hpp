#pragma once
// FileMemoryStore: long-term memory in a directory, one JSON file per item
// under items/ and the whole index in index.json, with the index also held in
// memory so that queries filter and rank without touching the disk and read
// only the items they return. Every file is replaced atomically and created
// readable by its owner only; directories it creates are 0700.
//
// One store per directory and process: opening a directory that a live
// store already serves hands back that store (and its clock), so that two
// sessions naming one memory directory see each other's items and neither
// index write drops the other's entries.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "guarded_dirs.hpp"
#include "memory/memory_store.hpp"
#include "platform/ids/clock.hpp"
#include "platform/runtime/rwlock.hpp"

namespace qavo::memory {

class FileMemoryStore final : public MemoryStore {
  struct Token {};  // construction goes through open()
  struct Index {
    std::vector<IndexEntry> entries;  // index order: first stored first
    std::uint64_t version = 0;        // bumped by every change
  };

 public:
  // Creates <dir>/items with its missing parents and loads index.json. An
  // index.json that does not parse is renamed aside to
  // index.json.corrupt-<unix millis> with a warning, and the index is rebuilt
  // from the item files. `clock` times the ranking and pruning.
  static rt::Task<Expected<std::shared_ptr<FileMemoryStore>>> open(
      std::filesystem::path dir, std::shared_ptr<const ids::Clock> clock = ids::system_clock());

  // The file id of an item id: "/" and "\" become "_", then each ".." (left
  // to right, without overlap) becomes "_". Idempotent.
  static std::string safe_id(std::string_view id);
  // <dir>/items/<safe id>.json
  std::filesystem::path item_path(std::string_view id) const;

  rt::Task<Expected<void>> store(MemoryItem item) override;
  rt::Task<Expected<std::optional<MemoryItem>>> retrieve(std::string id) override;
  rt::Task<Expected<std::vector<MemoryItem>>> search(std::string query, std::size_t limit) override;
  rt::Task<Expected<std::vector<MemoryItem>>> search_by_tags(std::vector<std::string> tags,
                                                             std::size_t limit) override;
  rt::Task<Expected<std::vector<MemoryItem>>> get_recent(std::size_t limit) override;
  rt::Task<Expected<std::vector<MemoryItem>>> get_important(float minimum, std::size_t limit) override;
  rt::Task<Expected<void>> remove(std::string id) override;
  rt::Task<Expected<void>> clear() override;
  rt::Task<Expected<std::size_t>> count() override;
  rt::Task<Expected<std::size_t>> prune(PrunePolicy policy) override;

  FileMemoryStore(Token, std::filesystem::path dir, Index index, std::shared_ptr<const ids::Clock> clock);

 private:
  static Expected<std::shared_ptr<FileMemoryStore>> open_blocking(const std::filesystem::path& dir,
                                                                  std::shared_ptr<const ids::Clock> clock);
  // What a removal pass did: the items that went (their files and index
  // entries) and the failure that ended it, when one did.
  struct Dropped {
    std::size_t count = 0;
    Expected<void> status{};
  };

  rt::Task<Expected<void>> save_item(const MemoryItem& item);
  rt::Task<Expected<void>> save_index();
  // The items of these ids, read in order; a missing file is skipped.
  rt::Task<Expected<std::vector<MemoryItem>>> load(std::vector<std::string> ids) const;
  // The steps every query shares: the entries that `pick` accepts, ranked by
  // the key that `key_at()` makes (highest first, ties in index order), the
  // first `limit` of them loaded and ranked once more by a fresh key.
  template <class Pick, class KeyAt>
  rt::Task<Expected<std::vector<MemoryItem>>> query(Pick pick, KeyAt key_at, std::size_t limit) const;
  // Removes the items' files in order, then their index entries, without
  // writing the index; the first failed removal ends the pass and leaves
  // that item and the rest in place.
  rt::Task<Dropped> drop(std::vector<std::string> ids);

  GuardedDir guarded_;  // the file tools leave its files alone
  std::filesystem::path items_dir_;
  std::filesystem::path index_path_;
  std::shared_ptr<const ids::Clock> clock_;
  rt::RwLock<Index> index_;
  // Serialises the file writes (they share fixed temporary names) and keeps
  // an older snapshot of the index from landing after a newer one.
  std::mutex write_mu_;
  std::uint64_t written_version_ = 0;  // under write_mu_
};

}  // namespace qavo::memory
