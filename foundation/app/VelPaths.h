#pragma once
// Where the program keeps its files: under one profile folder named by VELASTRO_PROFILO, or under
// the user's XDG configuration and data homes. Nothing is cached: every call reads the environment
// again. No folder is created here; the parts that write into them do.

#include <optional>
#include <string>

class VelSettings;
struct VelPercorsiBackup;

struct VelPaths {
  // The profile folder: VELASTRO_PROFILO made absolute against the working folder, when it is set
  // and not empty; nullopt otherwise.
  static std::optional<std::string> Profilo();
  // "<profile>/config", else "<XDG configuration home>/Velastro".
  static std::string CartellaConfig();
  // "<profile>/dati", else "<XDG data home>/Velastro".
  static std::string CartellaDatiPredefinita();
  // The user's configuration home: XDG_CONFIG_HOME when it begins with "/", else "<home>/.config".
  static std::string ConfigHome();
  // The user's data home: XDG_DATA_HOME when it begins with "/", else "<home>/.local/share".
  static std::string DatiHome();
  // HOME when set and not empty, else the home folder of the user database's entry.
  static std::string Home();

  // The two that read the settings are defined in VelPathsSettings.cpp.
  // The archive folder: the settings' CartellaArchivio exactly as written when it is neither
  // missing nor white space only, else "<data folder>/posta".
  static std::string CartellaArchivio(const VelSettings& settings);
  // The paths a backup covers: archive folder, "<data>/calendario", "<config>/settings.json",
  // "<config>/accounts.json", the data folder.
  static VelPercorsiBackup Backup(const VelSettings& settings);
};
