"""The main job: for now, show which native core is installed."""
import tolmark._core as core

print(f"tolmark._core {core.version()}")
