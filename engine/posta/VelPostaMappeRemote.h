#pragma once
// Engine family: the id maps of JMAP and Graph accounts.
// Owns, per account, the message-id map read once and cached for the engine's life
// ("<archive>/.wmail/<prefix><Id>.uid") and the lock of the writers of its folder-id map
// ("<archive>/.wmail/<prefix><Id>.cartelle"), whose callers hold it from reading to saving so that
// two writers never lose each other's entries; and the move of a renamed folder's paths in that map.
// Lock: mappeM_ guards both caches (never held across a file's read or write); the writer locks it
// hands out are held by its callers.
// Core parts used: the archive's root folder.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/posta/VelMappaRemota.h"
#include "foundation/schema/VelRecordAccount.h"

class VelPostaMappeRemote {
 public:
  explicit VelPostaMappeRemote(std::filesystem::path radiceArchivio);
  VelPostaMappeRemote(const VelPostaMappeRemote&) = delete;
  VelPostaMappeRemote& operator=(const VelPostaMappeRemote&) = delete;

  // "jmap-" for a JMAP account, "graph-" for every other.
  static std::string PrefissoRemoto(const VelAccount& account);
  // The account's message-id map, read once and cached for the engine's life.
  std::shared_ptr<VelMappaRemota> Mappa(const VelAccount& account);
  // A fresh copy of the account's folder-id map.
  VelCartelleRemote Cartelle(const VelAccount& account) const;
  // The lock a writer of the account's folder-id map holds from reading to saving.
  std::mutex& ScrittoreCartelle(const VelAccount& account);
  // After a local rename: the folder-id map's paths follow (saved, under the writer lock).
  void RinominaInMappa(const VelAccount& account, const std::string& vecchia, const std::string& nuova);

 private:
  const std::filesystem::path radice_;
  std::mutex mappeM_;
  std::map<std::string, std::shared_ptr<VelMappaRemota>> mappe_;
  std::map<std::string, std::unique_ptr<std::mutex>> scrittoriCartelle_;
};
