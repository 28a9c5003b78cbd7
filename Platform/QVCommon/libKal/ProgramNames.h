#pragma once
// The file names of every program and library the system starts or loads.
//
// Our own programs have no ".exe" suffix and our own libraries are named
// "lib<Name>.so". Names of programs outside the system ("Configurator.exe",
// the fail-safe patch, the game client) and of optional outside libraries
// are used exactly as the configuration, a server or the game's layout gives
// them, so they keep their Windows names.
//
// Plain constants: no code, no locks, usable from any layer and any thread.

namespace ProgramNames {

// Our programs.
inline constexpr char kGatehouse[] = "Gatehouse";
inline constexpr char kGatehouseDebug[] = "Gatehouse_d";
inline constexpr char kCourier[] = "Courier";
// The browser engine's sub-process.
inline constexpr char kPageHost[] = "PageHost";

// Our libraries.
inline constexpr char kPortico[] = "libPortico.so";
inline constexpr char kDossier[] = "libDossier.so";

// The launcher's earlier file names; a restart from the other bank folder
// replaces them by kGatehouse and kGatehouseDebug.
inline constexpr char kOldLauncher[] = "PatchClientUI";
inline constexpr char kOldLauncherDebug[] = "PatchClientUI_d";

// Programs and libraries outside the system.
inline constexpr char kConfigurator[] = "Configurator.exe";
inline constexpr char kFailSafePatch[] = "FailSafePatch.exe";
inline constexpr char kNorthAmericanGameClient[] = "NA/Tamberlyn.exe";
inline constexpr char kPasswordHashLibrary[] = "HA.dll";

}  // namespace ProgramNames
