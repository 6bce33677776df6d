console.log("Ünïcode ✓");
